SELECT id, id_tarea, autor, comentario, archivos, fecha AS fecha_ms
FROM colaboracion_comentarios
WHERE id_tarea = :id_tarea
ORDER BY fecha, id;
