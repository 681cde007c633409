package com.zyb.telk.util;

public class QvString extends QvDataType {
    private final String data;
    private int code = 8;
    public QvString(String data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvString withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public String getData() { return data; }
    public String toString() { return "QvString(" + data + ")"; }
}
