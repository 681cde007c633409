package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McAction {
    public final int properties;
    public final String name;
    public final String displayName;
    public final String description;
    public final String confirmPrompt;
    public final int id;
    public final int[] varieties;
    public final int timeout;
    public final int permissions;
    public McAction(int properties, String name, String displayName, String description, String confirmPrompt, int id, int[] varieties, int timeout, int permissions) {
        this.properties = properties;
        this.name = name;
        this.displayName = displayName;
        this.description = description;
        this.confirmPrompt = confirmPrompt;
        this.id = id;
        this.varieties = varieties;
        this.timeout = timeout;
        this.permissions = permissions;
    }
}
