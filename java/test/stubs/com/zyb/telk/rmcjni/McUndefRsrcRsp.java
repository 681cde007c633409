package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

/** Passed where an McRsrcHndlRsp is declared, so it is one. */
public class McUndefRsrcRsp extends McRsrcHndlRsp {
    public final String className;
    public McUndefRsrcRsp(McErrNum error, String className, QvRsrcHandle handle) {
        super(error, handle);
        this.className = className;
    }
}
