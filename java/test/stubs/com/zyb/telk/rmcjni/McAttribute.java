package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McAttribute {
    private final String name;
    private final int id;
    private final QvDataType value;
    private final int type;
    public McAttribute(String name, int id, QvDataType value) {
        this(name, id, value, value == null ? 1 : value.getType());
    }
    /** Stand-in only: an attribute whose type code disagrees with its value. */
    public McAttribute(String name, int id, QvDataType value, int type) {
        this.name = name; this.id = id; this.value = value; this.type = type;
    }
    public String getName() { return name; }
    public int getId() { return id; }
    public int getType() { return type; }
    public QvDataType getValue() { return value; }
}
