package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McIntegrityChkRsp {
    public final McErrNum error;
    public final String className;
    public final int flags;
    public final int severity;
    public McIntegrityChkRsp(McErrNum error, String className, int flags, int severity) {
        this.error = error;
        this.className = className;
        this.flags = flags;
        this.severity = severity;
    }
}
