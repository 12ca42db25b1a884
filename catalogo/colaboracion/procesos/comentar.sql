-- Sin la tarea no se escribe nada.
INSERT INTO colaboracion_comentarios (id_tarea, autor, comentario, archivos, fecha)
SELECT id,
       COALESCE(trim(:autor), ''),
       :comentario,
       COALESCE(:archivos, '[]'),
       CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM colaboracion_tareas
WHERE id = :id_tarea
RETURNING id, id_tarea, autor, comentario;
