package com.zyb.telk.util;

public class QvBinary extends QvDataType {
    private final byte[] data;
    public QvBinary(byte[] data) { this.data = data; }
    public int getType() { return 9; }
    public byte[] getData() { return data; }
    public String toString() { return "QvBinary" + java.util.Arrays.toString(data); }
}
