package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class VizConstraint {
    public final int id;
    public final QvRsrcHandle handle;
    public final int type;
    public final QvRsrcHandle current;
    public final int policy;
    public final int modifiers;
    public final QvRsrcHandle[] supporting;
    public VizConstraint(int id, QvRsrcHandle handle, int type, QvRsrcHandle current, int policy, int modifiers, QvRsrcHandle[] supporting) {
        this.id = id;
        this.handle = handle;
        this.type = type;
        this.current = current;
        this.policy = policy;
        this.modifiers = modifiers;
        this.supporting = supporting;
    }
}
