package com.zyb.telk.util;

public class CuErrorData {
    public final int id;
    public final String ffdcId, message;
    public CuErrorData(int id, String ffdcId, String message) {
        this.id = id; this.ffdcId = ffdcId; this.message = message;
    }
}
