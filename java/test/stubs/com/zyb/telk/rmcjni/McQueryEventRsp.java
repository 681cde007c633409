package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQueryEventRsp {
    public final McErrNum error;
    public final long regId;
    public final int eventCount;
    public McQueryEventRsp(McErrNum error, long regId, int eventCount) {
        this.error = error;
        this.regId = regId;
        this.eventCount = eventCount;
    }
}
