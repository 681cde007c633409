package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McClassNameRsp {
    public final McErrNum error;
    public final String className;
    public McClassNameRsp(McErrNum error, String className) {
        this.error = error;
        this.className = className;
    }
}
