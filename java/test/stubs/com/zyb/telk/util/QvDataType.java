package com.zyb.telk.util;

/** A typed VIZ value; getType gives its qv_data_type_t code. */
public abstract class QvDataType {
    public abstract int getType();
}
