package com.zyb.telk.rmcjni;

/** The element class of the dependency query's array. */
public class McQdefDepsRsp {}
