package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McErrorAttr {
    public final McErrNum error;
    public final String name;
    public McErrorAttr(McErrNum error, String name) {
        this.error = error;
        this.name = name;
    }
}
