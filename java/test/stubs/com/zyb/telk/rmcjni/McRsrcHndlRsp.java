package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McRsrcHndlRsp {
    public final McErrNum error;
    public final QvRsrcHandle handle;
    public McRsrcHndlRsp(McErrNum error, QvRsrcHandle handle) {
        this.error = error;
        this.handle = handle;
    }
}
