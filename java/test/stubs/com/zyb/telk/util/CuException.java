package com.zyb.telk.util;

public class CuException extends Exception {
    public final int error;
    public final long pointer;
    public CuException(String message) { super(message); error = 0; pointer = 0; }
    public CuException(int error, long pointer, String message) {
        super(message); this.error = error; this.pointer = pointer;
    }
    public CuException(int error, long pointer) { this(error, pointer, null); }
}
