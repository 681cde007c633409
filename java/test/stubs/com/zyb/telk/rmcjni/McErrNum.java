package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McErrNum {
    public final int errnum;
    public final String ffdcId;
    public final String message;
    public final CuErrorArg[] args;
    public McErrNum(int errnum, String ffdcId, String message, CuErrorArg[] args) {
        this.errnum = errnum;
        this.ffdcId = ffdcId;
        this.message = message;
        this.args = args;
    }
}
