package com.zyb.telk.util;

public class QvFloat32 extends QvDataType {
    private final float data;
    private int code = 6;
    public QvFloat32(float data) { this.data = data; }
    /** Stand-in only: a value that claims another code. */
    public QvFloat32 withCode(int code) { this.code = code; return this; }
    public int getType() { return code; }
    public float getData() { return data; }
    public String toString() { return "QvFloat32(" + data + ")"; }
}
