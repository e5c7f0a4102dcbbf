// The update framework's sources land here.
