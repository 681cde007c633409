package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McActionRsp {
    public final McErrNum error;
    public final QvRsrcHandle handle;
    public final QvStructuredData[] data;
    public McActionRsp(McErrNum error, QvRsrcHandle handle, QvStructuredData[] data) {
        this.error = error;
        this.handle = handle;
        this.data = data;
    }
}
