// Widget implementations of platform interfaces land here.
