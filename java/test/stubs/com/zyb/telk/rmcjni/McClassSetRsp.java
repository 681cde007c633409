package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McClassSetRsp {
    public final McErrNum error;
    public final String className;
    public final McErrorAttr[] errorAttrs;
    public McClassSetRsp(McErrNum error, String className, McErrorAttr[] errorAttrs) {
        this.error = error;
        this.className = className;
        this.errorAttrs = errorAttrs;
    }
}
