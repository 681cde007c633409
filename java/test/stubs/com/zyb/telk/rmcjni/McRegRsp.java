package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McRegRsp {
    public final McErrNum error;
    public final long regId;
    public McRegRsp(McErrNum error, long regId) {
        this.error = error;
        this.regId = regId;
    }
}
