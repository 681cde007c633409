package com.zyb.telk.rmcjni;

public class McCArrayHolder {
    public final long pointer;
    public final int count;
    public McCArrayHolder(long pointer, int count) { this.pointer = pointer; this.count = count; }
}
