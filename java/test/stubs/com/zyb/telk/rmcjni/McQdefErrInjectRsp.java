package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQdefErrInjectRsp {
    public final McErrNum error;
    public final McErrorInjection[] errors;
    public final short classId;
    public McQdefErrInjectRsp(McErrNum error, McErrorInjection[] errors, short classId) {
        this.error = error;
        this.errors = errors;
        this.classId = classId;
    }
}
