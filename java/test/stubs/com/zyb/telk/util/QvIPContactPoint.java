package com.zyb.telk.util;

public class QvIPContactPoint extends QvContactPoint {
    private final String name;
    private final int port;
    public QvIPContactPoint(String name, int port) { super(0); this.name = name; this.port = port; }
    public int getPort() { return port; }
    public String getName() { return name; }
}
