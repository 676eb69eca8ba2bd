package android.view;

import android.content.ContextWrapper;

/** Stub of the platform class, for compiling only. */
public class ContextThemeWrapper extends ContextWrapper {}
