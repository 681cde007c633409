package com.zyb.telk.util;

public class QvNone extends QvDataType {
    public QvNone() {}
    public int getType() { return 1; }
    public String toString() { return "none"; }
}
