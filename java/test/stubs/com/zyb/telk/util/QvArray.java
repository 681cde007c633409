package com.zyb.telk.util;

/** An array of pointer values: its own code (19 to 22) and the elements. */
public class QvArray extends QvDataType {
    private final int code;
    private final QvDataType[] data;
    public QvArray(int code, QvDataType[] data) { this.code = code; this.data = data; }
    public int getType() { return code; }
    public QvDataType[] getData() { return data; }
    public String toString() { return "QvArray(" + code + ")" + java.util.Arrays.toString(data); }
}
