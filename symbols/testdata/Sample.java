package com.example;

import java.util.List;

public class Outer {
    public static final int MAX = 10;
    private final String name;
    static int count;

    public Outer(String name) {
        this.name = name;
        init();
    }

    public <T> List<T> wrap(T item) {
        Runnable r = () -> log(item.toString());
        return List.of(item);
    }

    static class Inner {
        void run() {
            new Helper().go();
        }
    }

    interface Listener {
        void onEvent(String e);
    }

    enum Mode { ON, OFF }
}
