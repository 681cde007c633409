package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McControlLogRsp {
    public final McErrNum error;
    public final QvRsrcHandle handle;
    public final McControlLogEntry[] entries;
    public McControlLogRsp(McErrNum error, QvRsrcHandle handle, McControlLogEntry[] entries) {
        this.error = error;
        this.handle = handle;
        this.entries = entries;
    }
}
