package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McEnumResourcesRsp {
    public final McErrNum error;
    public final String className;
    public final QvRsrcHandle[] handles;
    public McEnumResourcesRsp(McErrNum error, String className, QvRsrcHandle[] handles) {
        this.error = error;
        this.className = className;
        this.handles = handles;
    }
}
