pellix_module(faces DEPS base image thumbs library vision PKG nlohmann_json fmt
  LIBS opencv_dnn opencv_imgproc opencv_core)
# OpenCV's headers are not warning-free under C++23.
target_include_directories(pellix_faces SYSTEM PUBLIC /usr/include/opencv4)
