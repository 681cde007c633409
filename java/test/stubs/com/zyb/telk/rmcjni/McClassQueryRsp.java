package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McClassQueryRsp {
    public final McErrNum error;
    public final String className;
    public final McAttribute[] attrs;
    public McClassQueryRsp(McErrNum error, String className, McAttribute[] attrs) {
        this.error = error;
        this.className = className;
        this.attrs = attrs;
    }
}
