package com.zyb.telk.util;

public class QvPointer {
    public final long pointer;
    public QvPointer(long pointer) { this.pointer = pointer; }
}
