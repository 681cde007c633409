package com.zyb.telk.util;

public class QvUint32 extends QvDataType {
    private final int data;
    private int code = 3;
    public QvUint32(int data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvUint32 withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public int getJniData() { return data; }
    public String toString() { return "QvUint32(" + data + ")"; }
}
