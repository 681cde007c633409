package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McEvent {
    public final McErrNum error;
    public final int flags;
    public final int seconds;
    public final long micros;
    public final QvRsrcHandle handle;
    public final McAttribute[] attrs;
    public final int attrCount;
    public final String nodeName;
    public McEvent(McErrNum error, int flags, int seconds, long micros, QvRsrcHandle handle, McAttribute[] attrs, int attrCount, String nodeName) {
        this.error = error;
        this.flags = flags;
        this.seconds = seconds;
        this.micros = micros;
        this.handle = handle;
        this.attrs = attrs;
        this.attrCount = attrCount;
        this.nodeName = nodeName;
    }
}
