package com.zyb.telk.util;

public class QvStructuredData extends QvDataType {
    private final QvDataType[] data;
    public QvStructuredData(QvDataType[] data) { this.data = data; }
    public int getType() { return 11; }
    public QvDataType[] getData() { return data; }
    public String toString() { return "QvStructuredData" + java.util.Arrays.toString(data); }
}
