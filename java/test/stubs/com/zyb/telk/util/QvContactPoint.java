package com.zyb.telk.util;

public class QvContactPoint {
    private final int type;
    public QvContactPoint(int type) { this.type = type; }
    public int getType() { return type; }
}
