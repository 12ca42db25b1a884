-- Cambia solo lo que se pasa.
UPDATE colaboracion_tareas
SET titulo = COALESCE(trim(:titulo), titulo),
    descripcion = COALESCE(:descripcion, descripcion),
    donativo = COALESCE(:donativo, donativo),
    archivos = COALESCE(:archivos, archivos),
    actualizada = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = :id
RETURNING id, titulo, descripcion, estado, donativo, archivos;
