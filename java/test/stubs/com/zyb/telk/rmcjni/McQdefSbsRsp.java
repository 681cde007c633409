package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQdefSbsRsp {
    public final McErrNum error;
    public final McSbsField[] fields;
    public final int attributeId;
    public McQdefSbsRsp(McErrNum error, McSbsField[] fields, int attributeId) {
        this.error = error;
        this.fields = fields;
        this.attributeId = attributeId;
    }
}
