package com.zyb.telk.util;

public class QvInt32 extends QvDataType {
    private final int data;
    private int code = 2;
    public QvInt32(int data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvInt32 withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public int getData() { return data; }
    public String toString() { return "QvInt32(" + data + ")"; }
}
