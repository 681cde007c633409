package com.zyb.telk.util;

public class QvUint64 extends QvDataType {
    private final long data;
    private int code = 5;
    public QvUint64(long data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvUint64 withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public long getJniData() { return data; }
    public String toString() { return "QvUint64(" + data + ")"; }
}
