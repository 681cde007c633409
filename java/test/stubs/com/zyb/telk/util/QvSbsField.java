package com.zyb.telk.util;

public class QvSbsField {
    public final int length, dataType, serial;
    public final byte[] data;
    public QvSbsField(int length, int dataType, int serial, byte[] data) {
        this.length = length; this.dataType = dataType; this.serial = serial; this.data = data;
    }
}
