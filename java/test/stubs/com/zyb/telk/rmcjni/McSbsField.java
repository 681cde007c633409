package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McSbsField {
    public final String name;
    public final String displayName;
    public final String description;
    public final int dataType;
    public final QvDataType min;
    public final QvDataType max;
    public final byte serial;
    public McSbsField(String name, String displayName, String description, int dataType, QvDataType min, QvDataType max, byte serial) {
        this.name = name;
        this.displayName = displayName;
        this.description = description;
        this.dataType = dataType;
        this.min = min;
        this.max = max;
        this.serial = serial;
    }
}
