package com.zyb.telk.util;

public class QvInt64 extends QvDataType {
    private final long data;
    private int code = 4;
    public QvInt64(long data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvInt64 withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public long getData() { return data; }
    public String toString() { return "QvInt64(" + data + ")"; }
}
