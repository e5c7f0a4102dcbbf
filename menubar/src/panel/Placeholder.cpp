// The panel's sources land here.
