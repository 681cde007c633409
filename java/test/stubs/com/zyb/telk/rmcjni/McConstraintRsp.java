package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McConstraintRsp {
    public final McErrNum error;
    public final QvRsrcHandle handle;
    public final VizConstraint[] constraints;
    public McConstraintRsp(McErrNum error, QvRsrcHandle handle, VizConstraint[] constraints) {
        this.error = error;
        this.handle = handle;
        this.constraints = constraints;
    }
}
