package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McUnregRsp {
    public final McErrNum error;
    public final long regId;
    public McUnregRsp(McErrNum error, long regId) {
        this.error = error;
        this.regId = regId;
    }
}
