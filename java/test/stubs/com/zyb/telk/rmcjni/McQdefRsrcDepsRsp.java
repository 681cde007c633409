package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQdefRsrcDepsRsp extends McQdefDepsRsp {
    public final McErrNum error;
    public final short[] classIds;
    public final short classId;
    public McQdefRsrcDepsRsp(McErrNum error, short[] classIds, short classId) {
        this.error = error;
        this.classIds = classIds;
        this.classId = classId;
    }
}
