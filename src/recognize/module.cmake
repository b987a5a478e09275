pellix_module(recognize DEPS base image thumbs library vision cloud)
