package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQueryRsp {
    public final McErrNum error;
    public final QvRsrcHandle handle;
    public final McAttribute[] attrs;
    public McQueryRsp(McErrNum error, QvRsrcHandle handle, McAttribute[] attrs) {
        this.error = error;
        this.handle = handle;
        this.attrs = attrs;
    }
}
