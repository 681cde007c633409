package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McClassActionRsp {
    public final McErrNum error;
    public final String className;
    public final QvStructuredData[] data;
    public final String nodeName;
    public McClassActionRsp(McErrNum error, String className, QvStructuredData[] data, String nodeName) {
        this.error = error;
        this.className = className;
        this.data = data;
        this.nodeName = nodeName;
    }
}
