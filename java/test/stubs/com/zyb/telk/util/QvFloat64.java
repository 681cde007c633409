package com.zyb.telk.util;

public class QvFloat64 extends QvDataType {
    private final double data;
    private int code = 7;
    public QvFloat64(double data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvFloat64 withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public double getData() { return data; }
    public String toString() { return "QvFloat64(" + data + ")"; }
}
