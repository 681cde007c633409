package com.zyb.telk.util;

public class CuErrorArg {
    public final int type;
    public final Object value;
    public CuErrorArg(int type, Object value) { this.type = type; this.value = value; }
}
