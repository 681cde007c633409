package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQdefValidValsRsp {
    public final McErrNum error;
    public final McValidValue[] values;
    public final int id;
    public final int usage;
    public final int dataType;
    public final String actionName;
    public final int actionType;
    public McQdefValidValsRsp(McErrNum error, McValidValue[] values, int id, int usage, int dataType, String actionName, int actionType) {
        this.error = error;
        this.values = values;
        this.id = id;
        this.usage = usage;
        this.dataType = dataType;
        this.actionName = actionName;
        this.actionType = actionType;
    }
}
