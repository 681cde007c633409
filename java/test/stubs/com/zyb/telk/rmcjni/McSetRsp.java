package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McSetRsp {
    public final McErrNum error;
    public final QvRsrcHandle handle;
    public final McErrorAttr[] errorAttrs;
    public McSetRsp(McErrNum error, QvRsrcHandle handle, McErrorAttr[] errorAttrs) {
        this.error = error;
        this.handle = handle;
        this.errorAttrs = errorAttrs;
    }
}
