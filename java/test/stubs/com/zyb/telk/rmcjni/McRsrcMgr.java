package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McRsrcMgr {
    public final String name;
    public final int firstKey;
    public final int lastKey;
    public McRsrcMgr(String name, int firstKey, int lastKey) {
        this.name = name;
        this.firstKey = firstKey;
        this.lastKey = lastKey;
    }
}
